// The list operations, with a deletion function that records what it sees.
#include <libkx.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Payload addresses in the order the deletion functions received them. An entry left by
// free_delete is an address to count or compare and must not be dereferenced.
std::vector<void *> deleted;

// Frees nothing: the payloads it is given are elements of arrays owned by the fixture or a test,
// and passing those to free would be undefined.
void record_delete(void *content) { deleted.push_back(content); }

// Payloads owned by the list in the map tests: heap ints freed on deletion.
void free_delete(void *content)
{
	deleted.push_back(content);
	std::free(content);
}

// Kept apart from deleted so that an iteration cannot be mistaken for a release.
std::vector<void *> visited;

void record_visit(void *content) { visited.push_back(content); }

// Doubles the int payload into a new block; fails (null) on the payload 3.
void *double_unless_three(void *content)
{
	int value = *static_cast<int *>(content);
	// The failure is decided before malloc, so the failing call leaves no block of its own behind.
	if (value == 3)
		return nullptr;
	int *out = static_cast<int *>(std::malloc(sizeof(int)));
	*out = value * 2;
	return out;
}

// GoogleTest builds a new fixture object for each test, so values starts fresh, but the two
// recording vectors outlive it and have to be emptied in SetUp.
class List : public ::testing::Test {
protected:
	// Nodes point into this array, so a payload can be identified by its address. Each element is
	// its index plus one: chain(2, 3) reads 3, 4, 5.
	int values[5] = {1, 2, 3, 4, 5};

	void SetUp() override
	{
		deleted.clear();
		visited.clear();
	}

	// A chain of fresh nodes over values[first .. first+n), each next linked.
	t_list *chain(int first, int n)
	{
		t_list *head = nullptr;
		// Built from the back, so each new node takes the current head as its next. For chain(1,
		// 2) the node of values[2] is made first, then that of values[1], and the list reads 2, 3.
		// With n at 0 the result is null.
		for (int i = first + n - 1; i >= first; --i) {
			t_list *node = kx_lstnew(&values[i]);
			node->next = head;
			head = node;
		}
		return head;
	}

	// Needs a non-null int payload in each node. A null list gives an empty vector.
	static std::vector<int> contents(t_list *lst)
	{
		std::vector<int> out;
		for (; lst; lst = lst->next)
			out.push_back(*static_cast<int *>(lst->content));
		return out;
	}
};

TEST_F(List, NewNodeHoldsPayloadAndEndsTheList)
{
	t_list *node = kx_lstnew(&values[0]);
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(node->content, &values[0]);
	EXPECT_EQ(node->next, nullptr);
	// The node alone is freed, since its payload belongs to the fixture.
	std::free(node);

	node = kx_lstnew(nullptr);
	ASSERT_NE(node, nullptr);
	EXPECT_EQ(node->content, nullptr);
	std::free(node);
}

TEST_F(List, SizeAndLastWalkTheChain)
{
	EXPECT_EQ(kx_lstsize(nullptr), 0);
	EXPECT_EQ(kx_lstlast(nullptr), nullptr);

	t_list *lst = chain(0, 1);
	EXPECT_EQ(kx_lstsize(lst), 1);
	EXPECT_EQ(kx_lstlast(lst), lst);
	kx_lstclear(&lst, record_delete);

	lst = chain(0, 4);
	EXPECT_EQ(kx_lstsize(lst), 4);
	EXPECT_EQ(kx_lstlast(lst)->content, &values[3]);
	EXPECT_EQ(kx_lstlast(lst)->next, nullptr);
	kx_lstclear(&lst, record_delete);
}

TEST_F(List, AddFrontKeepsNextOnlyOnAnEmptyList)
{
	t_list *marker = kx_lstnew(&values[4]);
	t_list *lst = nullptr;
	t_list *first = kx_lstnew(&values[0]);
	// A next set beforehand shows whether kx_lstadd_front overwrites it: it survives here and is
	// replaced in the second half of the test.
	first->next = marker;
	kx_lstadd_front(&lst, first);
	EXPECT_EQ(lst, first);
	EXPECT_EQ(first->next, marker) << "empty list: next left as it was";

	t_list *rest = chain(1, 2);
	t_list *front = kx_lstnew(&values[3]);
	front->next = marker;
	kx_lstadd_front(&rest, front);
	EXPECT_EQ(rest, front);
	// The old first node (payload 2) has replaced marker behind front, so marker is now reachable
	// through lst alone.
	EXPECT_EQ(contents(rest), (std::vector<int>{4, 2, 3}));

	kx_lstadd_front(nullptr, front);
	kx_lstadd_front(&rest, nullptr);
	EXPECT_EQ(rest, front);
	EXPECT_EQ(kx_lstsize(rest), 3);

	// The lists share no node: rest releases 4, 2, 3 and lst releases 1, 5, five in total. Had
	// front kept its link to marker, marker would be released twice.
	kx_lstclear(&rest, record_delete);
	kx_lstclear(&lst, record_delete);  // first, then marker
	EXPECT_EQ(deleted.size(), 5u);
}

TEST_F(List, AddBackAppendsAWholeChain)
{
	t_list *lst = chain(0, 2);
	t_list *tail = chain(2, 3);
	// The chain is linked in, not copied, so clearing lst later releases all five nodes and tail
	// must not be cleared separately.
	kx_lstadd_back(&lst, tail);
	EXPECT_EQ(kx_lstsize(lst), 5);
	EXPECT_EQ(contents(lst), (std::vector<int>{1, 2, 3, 4, 5}));

	t_list *empty = nullptr;
	t_list *single = kx_lstnew(&values[0]);
	kx_lstadd_back(&empty, single);
	EXPECT_EQ(empty, single);

	kx_lstadd_back(nullptr, single);
	kx_lstadd_back(&lst, nullptr);
	EXPECT_EQ(kx_lstsize(lst), 5);

	// Both lists hold the payload values[0], but in different nodes, so clearing both frees no
	// node twice.
	kx_lstclear(&lst, record_delete);
	kx_lstclear(&empty, record_delete);
}

TEST_F(List, DelOneReleasesOneNodeOnlyWithADeletionFunction)
{
	t_list *lst = chain(0, 2);
	// Saved now because lst may not be read once its node is released.
	t_list *second = lst->next;

	kx_lstdelone(lst, nullptr);
	EXPECT_TRUE(deleted.empty());
	EXPECT_EQ(lst->next, second) << "node must still be alive and linked";

	kx_lstdelone(nullptr, record_delete);
	EXPECT_TRUE(deleted.empty());

	// The deletion does not follow next, so the second node stays alive and has to be released by
	// its own call.
	kx_lstdelone(lst, record_delete);
	EXPECT_EQ(deleted, (std::vector<void *>{&values[0]}));
	EXPECT_EQ(second->content, &values[1]) << "neighbour untouched";
	kx_lstdelone(second, record_delete);
	EXPECT_EQ(deleted.size(), 2u);
}

TEST_F(List, ClearReleasesEveryNodeInOrder)
{
	t_list *lst = chain(0, 3);
	kx_lstclear(&lst, nullptr);
	EXPECT_TRUE(deleted.empty());
	ASSERT_EQ(kx_lstsize(lst), 3) << "null deletion function leaves the list";

	kx_lstclear(&lst, record_delete);
	EXPECT_EQ(lst, nullptr);
	EXPECT_EQ(deleted, (std::vector<void *>{&values[0], &values[1], &values[2]}));

	// The first clear set lst to null, so this one finds an empty list and the count stays at 3.
	kx_lstclear(&lst, record_delete);
	kx_lstclear(nullptr, record_delete);
	EXPECT_EQ(deleted.size(), 3u);
}

TEST_F(List, IterVisitsPayloadsFirstToLast)
{
	t_list *lst = chain(0, 3);
	// A missing function or a missing list is a call without effect.
	kx_lstiter(lst, nullptr);
	kx_lstiter(nullptr, record_visit);
	EXPECT_TRUE(visited.empty());
	kx_lstiter(lst, record_visit);
	EXPECT_EQ(visited, (std::vector<void *>{&values[0], &values[1], &values[2]}));
	kx_lstclear(&lst, record_delete);
}

TEST_F(List, MapBuildsANewListInSourceOrder)
{
	int source_values[3] = {10, 20, 40};
	t_list *src = nullptr;
	// The loop takes references so that each node gets the address of an array element. A copy in
	// v would die at the end of its iteration and leave the node dangling.
	for (int &v : source_values)
		kx_lstadd_back(&src, kx_lstnew(&v));

	t_list *mapped = kx_lstmap(src, double_unless_three, free_delete);
	ASSERT_NE(mapped, nullptr);
	EXPECT_EQ(contents(mapped), (std::vector<int>{20, 40, 80}));
	EXPECT_EQ(contents(src), (std::vector<int>{10, 20, 40}));
	// Stepping s alongside m is in bounds because the contents checks above showed three nodes in
	// both lists.
	for (t_list *m = mapped, *s = src; m; m = m->next, s = s->next)
		EXPECT_NE(m, s);
	// The mapped payloads came from malloc and go to free_delete, while the source's are array
	// elements and must go to record_delete.
	kx_lstclear(&mapped, free_delete);
	kx_lstclear(&src, record_delete);

	t_list *one = kx_lstnew(&values[1]);
	mapped = kx_lstmap(one, double_unless_three, free_delete);
	ASSERT_NE(mapped, nullptr);
	EXPECT_EQ(*static_cast<int *>(mapped->content), 4);
	EXPECT_EQ(mapped->next, nullptr);
	// A null mapping function, deletion function or list each gives null.
	EXPECT_EQ(kx_lstmap(one, nullptr, free_delete), nullptr);
	EXPECT_EQ(kx_lstmap(one, double_unless_three, nullptr), nullptr);
	EXPECT_EQ(kx_lstmap(nullptr, double_unless_three, free_delete), nullptr);
	kx_lstclear(&mapped, free_delete);
	kx_lstclear(&one, record_delete);
}

TEST_F(List, MapFailureReleasesOnlyWhatItMade)
{
	t_list *src = chain(0, 5);  // payloads 1..5; mapping fails on the third
	std::vector<int> before = contents(src);

	// The payloads 1 and 2 map to new blocks holding 2 and 4, then 3 gives null. Those two blocks
	// go to free_delete and no partial list is returned.
	EXPECT_EQ(kx_lstmap(src, double_unless_three, free_delete), nullptr);
	ASSERT_EQ(deleted.size(), 2u) << "the two new payloads, nothing else";
	for (void *p : deleted)
		for (int &v : values)
			EXPECT_NE(p, &v) << "a source payload reached the deletion function";
	EXPECT_EQ(contents(src), before);

	// Emptied so that the next count covers the five source payloads alone.
	deleted.clear();
	kx_lstclear(&src, record_delete);
	EXPECT_EQ(deleted.size(), 5u);
}

}  // namespace
